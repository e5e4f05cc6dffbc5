/*
 * Holds the settings object, built with its defaults at first use.
 */
#include "settings.h"

namespace zt {

ProcessSettings& settings() {
  static ProcessSettings s;
  return s;
}

}  // namespace zt
