// The managed "svc-" containers: discovery, name resolution and the services
// commands (list, stop, start, restart, logs).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// One managed container as Docker's JSON listing describes it.
struct dockerContainer {
  std::string ID;
  std::string Names;  // "svc-" + service identifier, normally
  std::string Image;
  std::string Status;  // Docker's phrase ("Up 2 hours", "Exited (0) ...")
  std::string State;   // created, running, restarting, exited, dead, paused, ...
  std::string Ports;
  std::string Command;
};

// Every container whose name contains "svc-", stopped ones too, in Docker's order.
Result<std::vector<dockerContainer>> listSvcContainers();

// Decodes Docker's listing output, skipping lines that do not decode.
std::vector<dockerContainer> parseSvcContainers(std::string_view output);

// Resolves a typed name (exact, exact with "svc-", or unique prefix) within a list.
Result<dockerContainer> resolveIn(const std::vector<dockerContainer>& list,
                                  const std::string& nameOrID);

// Lists and resolves.
Result<dockerContainer> resolveContainer(const std::string& nameOrID);

// The name people see and type: the container name less a leading "svc-".
std::string_view serviceName(std::string_view containerName);

// The state word, escaped for the terminal, wrapped in its colour (green
// running; yellow created, restarting; red exited, dead; others plain).
std::string stateIndicator(std::string_view state);

// One container as the JSON reports show it: {name, id, state, status, image, ports},
// the name without its "svc-".
std::string encodeService(const dockerContainer& c);

// A list of containers as a JSON array of encodeService objects.
std::string encodeServices(const std::vector<dockerContainer>& list);

// Tells the control plane a service's new status; never fails the command.
void notifyServiceStatus(const std::string& containerName, const std::string& status);

// velmaron services [list|ls|stop|start|restart|logs] ...
int cmdServices(const std::vector<std::string>& args);
// velmaron logs <name> [options]; args holds the words after "logs" (at least one).
int servicesLogs(const std::vector<std::string>& args);
// The table of managed services, or with asJSON their JSON array.
int servicesList(bool asJSON = false);
int servicesStop(const std::string& nameOrID);
int servicesStart(const std::string& nameOrID);
int servicesRestart(const std::string& nameOrID);
