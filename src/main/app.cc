#include "main/app.h"

#include "core/web_logs.h"

namespace tarnwick::main {
int Run(int argc, char** argv) {
  core::SetupLogPipeline();
  return 0;
}
}  // namespace tarnwick::main
