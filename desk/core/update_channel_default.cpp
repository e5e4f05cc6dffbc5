#include "release_check.h"

namespace desk {

bool updates_through_package_manager() { return false; }

}  // namespace desk
