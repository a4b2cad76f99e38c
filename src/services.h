// The managed "svc-" containers: discovery, name resolution and the services commands.
#pragma once

#include <string>
#include <vector>

// velmaron services [list|ls|stop|start|restart|logs] ...
int cmdServices(const std::vector<std::string>& args);
// velmaron logs <name> [options]; args holds the words after "logs" (at least one).
int servicesLogs(const std::vector<std::string>& args);
int servicesStop(const std::string& nameOrID);
int servicesStart(const std::string& nameOrID);
int servicesRestart(const std::string& nameOrID);
