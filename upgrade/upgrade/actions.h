// Update actions: the steps update.xml asks for before and after the files are replaced and
// after a failed update (end processes, signal events, start programs, trigger rules). Each
// action is built from its "action" element by CreateAction and configured by ParseElement.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/include/xml/xmlutils.h"

namespace upgrade {

// The target paths an update swapped in: the argument of the post-action list.
using ReplacedFiles = std::set<std::wstring>;

class IAction {
 public:
  virtual ~IAction() = default;
  virtual std::wstring GetName() const = 0;
  // True when the element holds everything the action needs.
  virtual bool ParseElement(const XmlNode& element) = 0;
  // argument: the replaced files for the post-action list, null for the other lists.
  virtual bool Execute(const ReplacedFiles* argument) = 0;
};

using ActionList = std::vector<std::unique_ptr<IAction>>;

// A new, unconfigured action for the element's "name" (exact); null for a missing or unknown
// name.
std::unique_ptr<IAction> CreateAction(const XmlNode& element);

// Appends the actions of the elements at path below update in document order; elements that
// cannot be built or configured are logged and left out. False only when the path cannot be
// evaluated.
bool ParseActionList(const XmlNode& update, const std::wstring& path, ActionList* list);

// Runs the actions in order; the first failure ends the list with false.
bool RunActionList(const ActionList& list, const std::wstring& listName,
                   const ReplacedFiles* argument);

// Reads a flag attribute: true only for "true" (trimmed, any case).
bool ReadFlag(const XmlNode& element, const std::wstring& name);

}  // namespace upgrade
