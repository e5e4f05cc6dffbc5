#include "installer_launch.h"

namespace zdesk::os {

// The release record carries a Windows installer only; other platforms end at the launch failure message.
bool open_with_default_program(const std::string&, std::string& error) {
  error = "本平台不支持自动运行安装包";
  return false;
}

}  // namespace zdesk::os
