// refserver: the reference management server and its helper modes (see README.md).
#include <string>
#include <vector>

#include "tools/refserver/tool_commands.h"

int main(int argc, char** argv) {
  return refserver::RunRefServer(std::vector<std::string>(argv + 1, argv + argc));
}
