#pragma once
// System queries and settings: IGMP membership, an elapsed-time counter,
// serial line speed, whole-file locks, PCI device lookup, a user's
// password, the host name, inotify watches, the uptime, and reachability
// probes with arping and ping.
//
// Names and addresses come from users; none of them is ever seen by a
// shell, and one that begins with '-' (it would be read as an option) is
// refused.
#include <sys/types.h>

#include <cstdint>

constexpr int kHostNameMax = 25;
constexpr int kProbeOutputBuffer = 1024;

// 1 when the kernel's IGMP table lists exactly this group (network byte
// order) and the group lies in the library's multicast range.
int is_mcastaddr_in_igmp_table(uint32_t group_net);
// Ticks of units per second since the process's first call, on the
// monotonic clock: a wall clock set back does not disturb it, and callers
// may use different units.
void get_elapsed_ticks(uint32_t units_per_second, uint64_t* ticks);
// 1 when baud is one of 1200 ... 115200 and the terminal took it as its
// output speed; 0 for any other number or when the terminal calls fail.
int set_serial_speed(int fd, int baud);
// set_serial_speed on standard input, but 1 also for a number that is not
// supported (the speed then stays as it was); 0 only when standard input
// is no terminal or a terminal call failed.
int set_console_speed(int baud);
int lock_file(int fd);
int unlock_file(int fd);
// 1 when another process holds a write lock on the file.
int is_file_locked(int fd);
// Finds the first PCI device whose vendor and device ID field begins with
// pattern (1 to 8 hex digits, any case: a vendor ID, or vendor and device
// IDs) and stores both IDs of that field. 0 when none matches.
int find_pci_device(const char* pattern, uint16_t* vendor, uint16_t* device);
// Waits until passwd has ended, as a kept program (process.h): another
// thread's waitpid(-1) cannot take its status.
// Runs passwd for the user and gives it the password twice. Refused (0):
// an empty user name, one beginning with '-' or holding ':' or a line
// end, and a password holding a line end.
int change_password(const char* user, const char* password);
// 1 to 25 characters.
int set_host_name(const char* name);
// The id of the group of that name; gid_t(-1) when there is none.
gid_t group_id_of(const char* name);
int inotify_open(int* fd);
// Can wait for ever: a path that never appears is waited for.
// Waits, a second at a time, while the path does not exist, then watches
// it for files closed after writing: 1 with the watch stored. 0 when the
// watch fails for any other reason.
int watch_file_writes(int inotify_fd, const char* path, int* watch);
// Whole seconds since boot; 0 on failure.
int32_t get_uptime_sec();
// The probes wait until arping or ping has ended (ping: about a second).
int arping_on_interface(const char* interface_name, const char* address);
int arping_host_strict(const char* address);
int ping_host(const char* address);
int ping_host_strict(const char* address);
