// What the fork service calls of local_time.cc.
#pragma once

namespace zb::os {

// Notes the offset from UTC in effect now, for LocalTimeOf in the child about
// to be forked. Called by the fork service's prepare step at every fork,
// whichever facility registered the service. Does nothing in a forked child
// (it passes on what it inherited).
void NoteLocalTimeForFork();

}  // namespace zb::os
