#pragma once
// Hints a command adds from what it knows about the situation (an empty page
// repository, a list cut short, deprecated results, ...). Each returns nothing
// when the situation does not call for one.

#include <cstdint>
#include <optional>
#include <string>

#include "hints/hint.hpp"

namespace hints::catalog {

// NEXT_STEP: the page repository has no files yet.
std::optional<Hint> empty_repo(const std::string& reference, std::uint64_t file_count);

// DECLARE_DEPS: an app or bootstrap package that declares no dependencies.
std::optional<Hint> declare_deps(const json& manifest, const std::string& package_type);

// SKILL_LAYOUT: which skills shipped in the tarball and which stayed source-only.
std::optional<Hint> skill_layout(std::uint64_t user, std::uint64_t dev, std::uint64_t publish,
                                 const std::optional<std::string>& reference = std::nullopt);

// TRUNCATED_LIST: the list shows fewer entries than the answer's total.
std::optional<Hint> truncated_list(const json& body, const std::string& command_line);

// WHOAMI_CONTEXT: who is signed in and which organisations they belong to.
Hint whoami_context(const std::optional<std::string>& login, const json& orgs);

// AFFORDANCE_REVEAL: images can be attached, shown around the first issue.
std::optional<Hint> discussion_image(const json& body);

// OWNERSHIP_CONTEXT: a first publish landed under the personal account.
std::optional<Hint> ownership_context(const std::string& owner, const std::string& slug, bool first_publish,
                                      bool org_given);

// APP_SKILL_LOCATION: a first publish of a standalone skill package.
std::optional<Hint> app_skill_location(const std::string& slug, const std::optional<std::string>& package_type,
                                       bool first_publish);

// SORT_OPTIONS: results ranked by relevance can be re-ordered.
std::optional<Hint> search_sort_reveal(const json& body, bool had_sort);

// DEPRECATED_IN_RESULTS: results whose latest release is deprecated.
std::optional<Hint> search_deprecated_reveal(const json& body);

// DEPRECATED_IN_RESULTS: deprecated versions in a changelog.
std::optional<Hint> changelog_deprecated_reveal(const json& body);

}  // namespace hints::catalog
