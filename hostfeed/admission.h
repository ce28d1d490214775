#pragma once
// Admission of accepted connections: the partner filter at the accept, the
// choice between a handshake (the feeder has keys), a refusal (it serves
// nobody) and a plain admission, and the entry of a connection, plain or
// handshaken, in the client table. The loop calls in here; the handshakes
// hand their completed links back to it rather than calling in.
#include <netinet/in.h>

struct SecureLink;

// Socket of the last connection admitted while filtering was on; -1 = none.
// Main thread only.
extern int partner_sock;

// Accepts one connection: 1 when it was entered in the table. The main
// loop's listener is non-blocking, so this never waits on it.
int proc_vhid_client_connecting(int listen_sock, int filtering, const char* partner_ip);
// Enters an accepted connection in the table and starts serving it (its
// TLS, when secure, moved into its record): 1 when it was entered; the
// socket is closed otherwise.
int admit_connection(int sock, const struct sockaddr_in& peer, int filtering, const char* partner_ip,
                     SecureLink* secure);
// A readable handshake's socket: one step of its handshake; one that
// completes is admitted and what came with its end served at once.
void serve_handshake_socket(int sock, int filtering, const char* partner_ip);
