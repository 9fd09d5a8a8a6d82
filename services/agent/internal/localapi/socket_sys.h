// The two socket calls whose flags differ per system. Both give a
// descriptor that is non-blocking and closed on exec (a child process must
// never hold a control connection open), or -1 with errno set.
#pragma once

namespace calvex::localapi {

int newUnixSocket();
int acceptConnection(int listenFd);

}  // namespace calvex::localapi
