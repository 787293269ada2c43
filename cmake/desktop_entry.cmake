# Run at install time: writes the launcher entry naming the installed program by its
# absolute path, quoted as the Desktop Entry format wants it, so a prefix given
# relative or holding spaces, quotes or dollar signs still gives a working launcher.
# In: VELMORA_ENTRY_TEMPLATE, VELMORA_BINDIR, VELMORA_DATADIR (relative to the prefix).
get_filename_component(program "${CMAKE_INSTALL_PREFIX}/${VELMORA_BINDIR}/velmora" ABSOLUTE)
if(program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "the program path cannot stand in a launcher entry: ${program}")
endif()
# Inside the quotes a backslash, quotation mark, backquote and dollar sign are escaped;
# the value as a whole then escapes its backslashes once more; "%" starts a field code.
set(quoted "${program}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
file(READ "${VELMORA_ENTRY_TEMPLATE}" entry)
string(REPLACE "@PROGRAM@" "\"${quoted}\"" entry "${entry}")
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${VELMORA_DATADIR}/applications/app.velmora.planner.desktop")
message(STATUS "Installing: ${target}")
file(WRITE "${target}" "${entry}")
