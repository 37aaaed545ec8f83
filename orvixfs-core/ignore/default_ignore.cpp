/*
 * Keeps the built-in ignore rules as one raw string literal and hands out a view of it. Being raw,
 * the literal passes backslashes through to the rule parser, which needs them in rules such as
 * \#*#: without the backslash that line would be read as a comment.
 */
#include "orvixfs-core/ignore/default_ignore.h"

namespace orvixfs_core::ignore {
namespace {

// Byte for byte: the checksum test in tests/unit/orvixfs-core/ignore pins this text.
constexpr std::string_view kDefaultIgnoreRules = R"RULES(
# Orvix ignore rules. Files matching these patterns are kept in local
# ephemeral storage: no blob upload, no tree mutation, no ref update.
# Edit this file to customize. Regenerate defaults with:
#   orvix dump-default-orvixignore > ~/.config/orvix/.orvixignore

# .orvixignore files are configuration, never themselves ignored.
!.orvixignore

# Vim swap, backup, undo
*.swp
*.swo
*.swn
*~
.*.sw[a-p]

# Emacs auto-save, lock, backup
\#*#
.\#*
*.elc
.emacs.desktop
.emacs.desktop.lock

# JetBrains — per-user workspace files only (project .idea/ is often committed)
*.iws
.idea/workspace.xml
.idea/tasks.xml
.idea/shelf/
.idea/httpRequests/

# VS Code — crash reports and ephemeral state
*.vsix
.vscode/.ropeproject/
.vscode-server/

# Sublime Text workspace files (project files are often committed)
*.sublime-workspace

# Zed editor
.zed/settings.local.json

# macOS metadata
.DS_Store
.AppleDouble
.LSOverride
._*
.Spotlight-V100
.Trashes
.fseventsd

# Windows metadata
Thumbs.db
ehthumbs.db
Desktop.ini
$RECYCLE.BIN/

# Linux
.Trash-*

# Direnv, nix-direnv
.direnv/

# Version control internals (nested repos)
.hg/

# Core dumps
core
core.[0-9]*
)RULES";

}  // namespace

// The view points into static storage, so it stays valid for the whole run and nothing is copied
// or freed. Dropping the first byte only moves the start of the view; the constant is never empty,
// so substr cannot throw.
std::string_view default_ignore_text() {
  // The raw literal starts with the line feed that follows its opening delimiter.
  return kDefaultIgnoreRules.substr(1);
}

}  // namespace orvixfs_core::ignore
