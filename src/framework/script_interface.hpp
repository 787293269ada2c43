// The scripts every page of the window gets at document start, in this order: the
// core interface window.velmora.invoke, then the dialog, log and updater wrappers.
#pragma once

#include <string>
#include <vector>

namespace velmora::framework {

std::vector<std::string> global_scripts();

}  // namespace velmora::framework
