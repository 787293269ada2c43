#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/local_origin.hpp"

namespace velmora::framework {
namespace {

// What the view reports of its main frame, in order: "start", "end" (the web process
// died), or the address of a committed document.
TEST(LocalCommit, VouchesForTheLocalOriginOnlyWhileALocalDocumentIsTheCommittedOne) {
  struct Case {
    const char* what;
    std::vector<std::string> events;
    bool local;
  } cases[] = {
      {"nothing committed yet", {}, false},
      {"loading the shell", {"start"}, false},
      {"the shell committed", {"start", "velmora://localhost/index.html"}, true},
      // From here the next document may be the one calling, in this process or another.
      {"the shell replacing itself", {"start", "velmora://localhost/index.html", "start"}, false},
      {"the planner committed", {"start", "velmora://localhost/index.html", "start", "https://planner.example/desktop"},
       false},
      {"the web process died under the shell", {"start", "velmora://localhost/index.html", "end"}, false},
      {"the shell again after a death",
       {"start", "https://planner.example/desktop", "end", "start", "velmora://localhost/index.html"}, true},
      {"a look-alike host", {"start", "velmora://localhost.example/index.html"}, false},
      {"a port", {"start", "velmora://localhost:8080/index.html"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalCommit commit;
    for (const auto& event : c.events) {
      if (event == "start") commit.load_started();
      else if (event == "end") commit.process_ended();
      else commit.committed(event);
    }
    EXPECT_EQ(commit.vouches_for_local(), c.local);
  }
}

}  // namespace
}  // namespace velmora::framework
