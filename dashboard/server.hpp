#pragma once
// The dashboard's HTTP server. Beast stays inside the .cpp files.

namespace dashboard {

// Computes the page's start-up values once (device list, broker line, folders).
void build_page();

// Serves the dashboard on 0.0.0.0:port on the calling thread until the process stops.
// Throws when the port cannot be bound.
void serve_dashboard(unsigned short port);

}  // namespace dashboard
