// The name of the user running the process.
#pragma once

// The login name of the real user (its number in decimal when it has no
// name), followed by "@" and the host name when with_host is set. Static
// buffer.
const char *getusername(int with_host);
