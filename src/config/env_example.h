// The commented example settings file that ships with the worker, made from
// the settings table so that it can never miss a setting.
#pragma once

#include <string>

namespace tessarock {

// Every setting of settingsTable(), each with its meaning and default as
// comments: WORKER_TOKEN first and set (to nothing, for the contributor to
// fill in), every other one commented out at its default. Lines end in LF.
std::string envExample();

}  // namespace tessarock
