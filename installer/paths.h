// Fixed names of the installed product.
#pragma once

namespace installer {

inline constexpr char kBaseFolder[] = "/opt/Quelvanta/ZELK";
inline constexpr char kBinFolder[] = "/opt/Quelvanta/ZELK";
inline constexpr char kDataFolder[] = "/opt/Quelvanta/ZELK";
inline constexpr char kDaemonPath[] = "/opt/Quelvanta/ZELK/zelkd";
inline constexpr char kServiceName[] = "zelkd";
inline constexpr char kUninstallerPath[] = "/usr/local/bin/zelk-setup";
inline constexpr char kUninstallerSigPath[] = "/usr/local/bin/zelk-setup.sig";
// The daemon's web interface.
inline constexpr int kWebPort = 7993;

}  // namespace installer
