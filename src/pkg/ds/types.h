#pragma once
// Texts shared by the system's components: where an option's value came
// from, and which component a record belongs to.
#include <string>
#include <string_view>

namespace ds {

// Origin mark of an option's value.
using FlagFromType = std::string;
inline constexpr std::string_view FlagFromDefault = "default";
inline constexpr std::string_view FlagFromFile = "file";
inline constexpr std::string_view FlagFromEnv = "environment";
inline constexpr std::string_view FlagFromArg = "argument";
inline constexpr std::string_view FlagFromOverride = "override";
inline constexpr std::string_view FlagFromConfigSet = "configset";

// A component of the system.
using ComponentType = std::string;
inline constexpr std::string_view ComponentAgent = "agent";
inline constexpr std::string_view ComponentAPIGW = "api-gw";
inline constexpr std::string_view ComponentPelrin = "pelrin";
inline constexpr std::string_view ComponentRouter = "router";
inline constexpr std::string_view ComponentUIServer = "ui-server";

}  // namespace ds
