#pragma once
// Bringing up the loopback interface of a fresh network namespace (which
// starts with it down). Shared by the boxes and by every test process's
// own namespaces; depends on nothing but the C library.

namespace testbed {

// 0, or -1 with errno set.
int bring_loopback_up();

}  // namespace testbed
