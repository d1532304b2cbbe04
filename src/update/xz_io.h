// Platform layer of the update module: stdio streams on wide paths and the
// few folder calls the sync needs.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace dkl {

// fopen on a wide path; mode as for fopen ("rb", "wb", "ab"). A file opened for
// writing is one of the launcher's own (OpenOwnFile): never through a link.
std::FILE* UpdOpenFile(const std::wstring& path, const char* mode);
// Notes the thread's last write error at path (NoteDiskError).
void UpdNoteWriteError(const std::wstring& path);
// Gives a new file the permissions it needs before it replaces target: the
// mode of the file it replaces, or, for a new one, execute rights when its
// content is a script ("#!") or an executable image (ELF).
void UpdSetNewFileMode(const std::wstring& newFile, const std::wstring& target);
// Hints the system that the file will be read once from start to end.
void UpdAdviseSequential(std::FILE* f);
// Flushes the stream and its file to the disk; false on a write error.
bool UpdFlushToDisk(std::FILE* f);
// Makes the listed files and folders durable as one batch: one file
// system sync where several share a disk instead of one flush each. False
// when one could not be opened or flushed.
bool UpdMakeDurable(const std::vector<std::wstring>& paths);
// Removes a folder only when it is empty.
bool UpdRemoveEmptyDir(const std::wstring& path);
// Hides a folder from the file browser (a leading dot does it here).
void UpdMarkHidden(const std::wstring& path);

}  // namespace dkl
