// The SSDP description responder: a small web server of its own on a port the system
// chooses, serving orvabox.xml and whatever else lies in [ssdp] docroot (static files,
// CGI programs and PHP) to local peers only. Its port goes into every LOCATION header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/cgi.h"
#include "web/http_server.h"
#include "net/netsocket.h"

// Reads the document root, listens on a free IPv4 port and starts the accept thread.
// Returns 1 also when no socket could be opened (then no responder runs, port 0).
int SsdpHttpStart(void);
// Ends the accept loop and closes the listening socket; connections end at their next
// wait for a request. Called by SsdpStop.
void SsdpHttpStop(void);
// The listening port, 0 while no responder listens.
uint16_t SsdpHttpListenPort(void);
// The document root served (absolute, ending with '/'), "" while stopped.
const char* SsdpHttpDocRoot(void);

uint32_t SsdpAcceptThread(void* listenSocket);
uint32_t SsdpHttpThread(void* socket);
int SsdpServeFile(int sock, const NetAddress* peer, CgiVars* variables, char* url, uint64_t ifModifiedSince,
                  const HttpRange* range, int close, const char* body, size_t bodyLength);

// The description sent for orvabox.xml when the document root holds none: the server's
// uuid and host name, escaped for XML.
std::string SsdpDescriptionText(const char* uuid, const char* hostName);
std::string SsdpXmlEscape(const char* text);
