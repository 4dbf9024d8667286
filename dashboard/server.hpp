#pragma once
// The dashboard: the page built once at start-up, and the HTTP server. Beast stays inside
// server.cpp.

namespace nh3::dashboard {

// Registers the handlers and builds the page with its start-up values (device list, broker line,
// folders). Called once, before the listeners start.
void build_page();

// Serves the dashboard on 0.0.0.0:port until the process stops: the calling thread and a few
// more answer requests, so several handler calls run at once. Throws when the port cannot be bound.
void serve_dashboard(unsigned short port);

}  // namespace nh3::dashboard
