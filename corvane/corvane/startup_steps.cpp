// Binds the host's start-up steps to the libraries of this build. Steps whose library is not
// built yet stay empty; the start-up thread reports them and stops instead of pretending.
#include "corvane/corvane/startup_steps.h"

namespace host {

StartupSteps ProductionSteps() {
  StartupSteps steps;
  return steps;
}

}  // namespace host
