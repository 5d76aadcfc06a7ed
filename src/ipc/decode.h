// Strict decoding of command inputs from JSON text.
//
// A record is accepted as an object (members taken in ascending byte order of
// their keys, a repeated key seen once with its last value) or as an array
// holding its fields in declaration order. Keys a record does not declare are
// refused; integers are judged by how they are written, so 3.0 and 1e3 are
// not ids. A failure is one message describing the first fault met; it names
// the offending key or field (a value of the wrong kind or range by its path
// within the record, "at `itemIds[0]`") and carries no line or column.
// Messages about the password records never quote a received string.
#pragma once

#include <string>
#include <string_view>

#include "records/inputs.h"
#include "core/result.h"

namespace korvane::ipc {

// The records are the domain's own; the decoder fills them.
using namespace korvane::records;

// Every type decode<T> and decode_input_argument<T> are built for: the input
// records, the nested records and the scope.
#define KORVANE_IPC_DECODABLE_TYPES(X)   \
  X(ItemIdInput)                         \
  X(ItemIdsInput)                        \
  X(ItemVisualsInput)                    \
  X(RemoveItemsInput)                    \
  X(SetFavoriteInput)                    \
  X(RelinkItemInput)                     \
  X(QueryItemsInput)                     \
  X(QuerySort)                           \
  X(LibraryScope)                        \
  X(CreateTagInput)                      \
  X(UpdateTagInput)                      \
  X(DeleteTagInput)                      \
  X(AssignTagsInput)                     \
  X(RemoveTagsInput)                     \
  X(CreateVirtualFolderInput)            \
  X(UpdateVirtualFolderInput)            \
  X(DeleteVirtualFolderInput)            \
  X(AssignItemsToVirtualFolderInput)     \
  X(AddFilesInput)                       \
  X(AddFolderInput)                      \
  X(RescanRootsInput)                    \
  X(CancelScanInput)                     \
  X(AddWatchRootInput)                   \
  X(RemoveWatchRootInput)                \
  X(PreviewOrganizationInput)            \
  X(ExecuteOrganizationInput)            \
  X(UpdateSettingsInput)                 \
  X(UpdateIndexingSettingsInput)         \
  X(UpdateBehaviorSettingsInput)         \
  X(UnlockAppInput)                      \
  X(SetPasswordInput)                    \
  X(RemovePasswordInput)                 \
  X(CreateBackupInput)                   \
  X(RestoreBackupInput)

// Decodes `json_text`, which holds the value of `input` itself. Malformed JSON
// text is refused too, with a message that quotes none of it.
template <class T>
Result<T, std::string> decode(std::string_view json_text);

enum class InputFault {
  // The arguments carry no member `input` (or are not an object at all).
  kMissing,
  // `input` is there but is not a valid record, or the arguments are not
  // well-formed JSON.
  kUndecodable,
};

struct InputError {
  InputFault fault = InputFault::kUndecodable;
  std::string message;  // the decoder's message; a fixed note for kMissing
};

// Decodes the member `input` of a command's arguments object, as the shell
// hands it over whole. Other members are ignored unread.
template <class T>
Result<T, InputError> decode_input_argument(std::string_view args_json);

#define KORVANE_IPC_DECLARE_DECODE(T)                                   \
  extern template Result<T, std::string> decode<T>(std::string_view); \
  extern template Result<T, InputError> decode_input_argument<T>(std::string_view);
KORVANE_IPC_DECODABLE_TYPES(KORVANE_IPC_DECLARE_DECODE)
#undef KORVANE_IPC_DECLARE_DECODE

}  // namespace korvane::ipc
