// Where LV2 plug-ins are looked for on Linux, as a rule of the environment
// alone (the callers check which folders exist), and how a plug-in URI is
// told from a path.
#pragma once

#include <string>
#include <vector>

namespace tarvo {

// LV2_PATH's folders (':'-separated) when it is set, else ~/.lv2,
// /usr/local/lib/lv2, /usr/lib/lv2 and the multiarch folder.
std::vector<std::string> lv2FolderCandidates(const std::string& lv2Path, const std::string& home);

// A text that starts as a URI does: a scheme (a letter, then letters,
// digits, '+', '-' or '.') and a colon, as an LV2 plug-in's URI does.
bool hasUriScheme(const std::string& text);

}  // namespace tarvo
