#pragma once
// The dashboard's HTTP server. Beast stays inside server.cpp.

namespace nh3::dashboard {

// Serves the dashboard on 0.0.0.0:port until the process stops: the calling thread and a few
// more answer requests, so several handler calls run at once. Throws when the port cannot be bound.
void serve_dashboard(unsigned short port);

}  // namespace nh3::dashboard
