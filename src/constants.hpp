#pragma once
// Values of the maker's deployment and of this build, kept in one place.

namespace constants {

inline constexpr const char* VERSION = "1.0.48";
inline constexpr const char* PLATFORM = "linux-x64";
inline constexpr const char* PROGRAM = "varu-wiki";
inline constexpr const char* USER_AGENT = "varu-wiki-cli/1.0.48";

inline constexpr const char* DEFAULT_REGISTRY = "https://varu.wiki";
inline constexpr const char* PUBLIC_DOMAIN = "varu.wiki";
inline constexpr const char* INTERNAL_DOMAIN = "varu.internal";
inline constexpr const char* DEAD_MIRROR_HOST = "mirror.varu.wiki";

// Directory under the per-user configuration directory.
inline constexpr const char* CONFIG_DIR_NAME = "varu-zido";

// Base URL of the host the agent skills are fetched from (build-time setting).
#ifdef VARU_SKILLS_REMOTE_BASE
inline constexpr const char* SKILLS_REMOTE_BASE = VARU_SKILLS_REMOTE_BASE;
#else
inline constexpr const char* SKILLS_REMOTE_BASE = "https://api.github.com";
#endif
inline constexpr const char* SKILLS_REMOTE_ORG = "varu";
inline constexpr const char* SKILLS_REMOTE_REPO = "varu-zido";

}  // namespace constants
