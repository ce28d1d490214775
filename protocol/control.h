#pragma once
// The box manager's control files, as both programs read them.

inline constexpr const char* kBlockFile = "/tmp/.vhid_block";
inline constexpr const char* kPartnerIpFile = "/tmp/.partner_ip";
inline constexpr const char* kPortFile = "/tmp/.vhid_port";
inline constexpr const char* kFilteringFile = "/tmp/.vhid_filtering_rx";
