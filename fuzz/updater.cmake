if(TARGET velmora_updater)
  velmora_add_fuzzer(fuzz_minisign SOURCES minisign_fuzz.cpp LIBS velmora_updater)
  velmora_add_fuzzer(fuzz_manifest SOURCES manifest_fuzz.cpp LIBS velmora_updater)
endif()
