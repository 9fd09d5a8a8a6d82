// Boost.URL compiled into the agent program (release builds, where the
// libraries are linked in; see CMakeLists.txt) in place of the static
// library's copy. One of its sources includes <iostream> without using it,
// and in a program with a static C++ runtime that include alone constructs
// the standard streams and their locale at every start: a measurable part
// of a short command such as `agent ctl status`. Anything here that did use
// the streams would fail to compile.
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
