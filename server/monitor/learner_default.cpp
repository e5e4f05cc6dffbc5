// The learner's observations where no /proc exists: the Windows commands through the shared runner (they
// find nothing where those commands do not exist).
#include "monitor/learner.h"

namespace zt {

learnerQueries platformLearnerQueries() { return {commandScanGamePorts, commandRunningGameProcs}; }

}  // namespace zt
