/*
 * Writes zip archives through minizip, with minizip's own file opening replaced by OpenPrivate so
 * that the archive is a new file readable by its owner only. The constructor either gets a minizip
 * handle or throws ZipError. OpenEntry, Write and CloseEntry then work on one current entry, and
 * entryOpen_ records whether there is one to close. A minizip result other than ZIP_OK from these
 * three becomes a ZipError worded through ErrorTexts.
 */
#include "support/ZipFile.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

const std::map<int, std::string>& ErrorTexts() {
  static const std::map<int, std::string> texts = {
      {ZIP_OK, "no error"},
      {ZIP_ERRNO, "zip error code " + std::to_string(ZIP_ERRNO)},
      {-100, "end of list"},
      {ZIP_PARAMERROR, "invalid argument"},
      {ZIP_BADZIPFILE, "bad zip file"},
      {ZIP_INTERNALERROR, "internal error"},
      {-105, "crc error"},
  };
  return texts;
}

// minizip's own open would follow a link, write into a file that another user made at the name
// and create the file with the process's umask. `made`, when given, is the file that the caller made.
voidpf ZCALLBACK OpenPrivate(voidpf made, const void* filename, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_CREATE) == 0) {
    errno = EINVAL;
    return nullptr;
  }
  // Release gives up the caller's ownership, so from here on each failure path has to close the
  // descriptor itself.
  const int fd =
      made ? static_cast<UniqueFd*>(made)->Release()
           : ::open(static_cast<const char*>(filename), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // The mode given to open is reduced by the umask (0200 would leave 0400), and a file that the
  // caller made has its own mode; this sets exactly 0600 for both.
  if (::fchmod(fd, 0600) != 0) {
    // close may change errno, which the constructor reads to word its error.
    const int err = errno;
    ::close(fd);
    errno = err;
    return nullptr;
  }
  // The other callbacks stay minizip's stdio ones, so the stream must be a FILE*.
  FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

// Local calendar fields of a UTC time, inside the range of DOS dates (1980..2107).
tm_zip ZipDate(int64_t utcTime) {
  tm_zip date{};
  // Returned without a conversion, so that the date is the same in every time zone: at UTC+2
  // localtime_r would give 02:00.
  if (utcTime == kNoZipTime) {
    date.tm_mday = 1;
    date.tm_year = 1980;
    return date;
  }
  std::time_t t = static_cast<std::time_t>(utcTime);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr || local.tm_year < 80) {
    date.tm_mday = 1;
    date.tm_year = 1980;
    return date;
  }
  // tm_year counts from 1900, so 207 is 2107. DOS times have steps of two seconds, hence 58 as the
  // last second.
  if (local.tm_year > 207) {
    date.tm_sec = 58;
    date.tm_min = 59;
    date.tm_hour = 23;
    date.tm_mday = 31;
    date.tm_mon = 11;
    date.tm_year = 2107;
    return date;
  }
  date.tm_sec = local.tm_sec;
  date.tm_min = local.tm_min;
  date.tm_hour = local.tm_hour;
  date.tm_mday = local.tm_mday;
  date.tm_mon = local.tm_mon;
  date.tm_year = local.tm_year + 1900;
  return date;
}

}  // namespace

std::string ZipErrorText(int code) {
  auto it = ErrorTexts().find(code);
  return it == ErrorTexts().end() ? "unknown error" : it->second;
}

ZipFile::ZipFile(const std::wstring& path) : ZipFile(path, UniqueFd()) {}

ZipFile::ZipFile(const std::wstring& path, UniqueFd file) {
  ErrorTexts();
  const std::string narrow = ToUtf8(path);
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = OpenPrivate;
  // Points at the parameter, so OpenPrivate may use it only while the constructor runs.
  if (file.valid()) functions.opaque = &file;
  // Cleared so that a failure that sets no errno is not reported with an older one; CreateArchive
  // tries the next name only on EEXIST.
  errno = 0;
  handle_ = zipOpen2_64(narrow.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
  if (handle_ == nullptr) {
    const int err = errno;
    std::string text = "Cannot create " + narrow + ".";
    if (err != 0) text += std::string(" Error: ") + std::strerror(err);
    throw ZipError(text, err);
  }
}

ZipFile::~ZipFile() {
  if (handle_ != nullptr) zipClose(handle_, nullptr);
}

void ZipFile::OpenEntry(const std::wstring& name, int64_t utcTime) {
  zip_fileinfo info{};
  info.tmz_date = ZipDate(utcTime);
  const std::string narrow = ToUtf8(name);
  int result =
      zipOpenNewFileInZip64(handle_, narrow.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, level_, 0);
  if (result != ZIP_OK) throw ZipError("Cannot create file " + narrow + " in zip. Error: " + ZipErrorText(result));
  // Set only after success: CloseEntry then does nothing for an entry that was never opened.
  entryOpen_ = true;
}

void ZipFile::Write(const void* bytes, size_t count) {
  // An empty file arrives here as one read of 0 bytes, and its entry simply stays empty.
  if (count == 0) return;
  int result = zipWriteInFileInZip(handle_, bytes, static_cast<unsigned>(count));
  if (result != ZIP_OK) throw ZipError("Cannot write in zip file. Error: " + ZipErrorText(result));
}

void ZipFile::CloseEntry() {
  if (handle_ != nullptr && entryOpen_) {
    int result = zipCloseFileInZip(handle_);
    if (result != ZIP_OK) throw ZipError("Cannot close file in zip. Error: " + ZipErrorText(result));
  }
  entryOpen_ = false;
}

}  // namespace tqagent
