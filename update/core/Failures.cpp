/*
 * Turns the failed rows of a run into text: short English and Chinese phrases for a single reason,
 * and the whole Chinese message for the closing box. The box text picks its first line from the
 * reasons of all failed files together, then adds one line per file up to a limit, cutting long
 * names on the way. Nothing here keeps state, and the strings are UTF-8.
 */
#include "Failures.h"

#include <algorithm>

namespace upd {
namespace {

constexpr const char* kRetryLater = "以下文件未能更新，请稍后再试：";
constexpr const char* kNoKey = "配置文件 zerv.ini 中没有可用的发布者公钥（PublisherKey），无法校验下载的文件。"
                               "请与软件发布者联系。以下文件未能更新：";
constexpr const char* kBadList = "升级服务器的文件列表有误，再试也无法更新。请与软件发布者联系。以下文件未能更新：";
// Longer names are cut, so that one name cannot widen the box past the screen.
constexpr std::size_t kNameChars = 48;
constexpr const char* kServersTried = "；已尝试：";
constexpr const char* kServerSeparator = "、";

// At most kNameChars characters of a UTF-8 name, "…" marking a cut.
std::string shortName(const std::string& name)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so a three-byte Chinese character
        // counts once.
        if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80)
            continue; // a continuation byte
        // The 49th character's first byte triggers the cut, so the cut never splits a character; a
        // name of exactly 48 comes back whole.
        if (++chars > kNameChars)
            return name.substr(0, i) + "…";
    }
    return name;
}

} // namespace

const char* describe(RowFailure reason)
{
    switch (reason) {
    case RowFailure::RefusedName:
        return "refused name";
    case RowFailure::HttpStatus:
        return "HTTP error";
    case RowFailure::Connection:
        return "connection error";
    case RowFailure::SizeMismatch:
        return "size mismatch";
    case RowFailure::HashMismatch:
        return "hash mismatch";
    case RowFailure::SignatureMismatch:
        return "signature does not verify";
    case RowFailure::NoKey:
        return "no publisher key";
    case RowFailure::CannotWrite:
        return "cannot write";
    }
    // Reached only by a value outside the enumeration. With no default label, compilers can warn
    // when a new reason lacks its case.
    return "failed";
}

const char* chineseReason(RowFailure reason)
{
    switch (reason) {
    case RowFailure::RefusedName:
        return "文件名无效";
    case RowFailure::HttpStatus:
        return "服务器未提供此文件";
    case RowFailure::Connection:
        return "连接服务器失败";
    case RowFailure::SizeMismatch:
        return "文件大小不符";
    case RowFailure::HashMismatch:
        return "文件内容不符";
    case RowFailure::SignatureMismatch:
        return "签名校验失败";
    case RowFailure::NoKey:
        return "缺少发布者公钥";
    case RowFailure::CannotWrite:
        return "无法写入文件";
    }
    return "失败";
}

bool retryCanHelp(RowFailure reason)
{
    // A new reason counts as worth retrying unless it is excluded here, which also affects the
    // box's first line.
    return reason != RowFailure::RefusedName && reason != RowFailure::NoKey;
}

std::string failureBoxText(const std::vector<FailedFile>& failed)
{
    const auto has = [&](auto pred) { return std::any_of(failed.begin(), failed.end(), pred); };
    std::string text;
    // One row without a key decides the first line, even when others could be retried.
    if (has([](const FailedFile& f) { return f.reason == RowFailure::NoKey; }))
        text = kNoKey;
    else if (!has([](const FailedFile& f) { return retryCanHelp(f.reason); }))
        text = kBadList;
    else
        text = kRetryLater;
    const std::size_t listed = std::min(failed.size(), kListedInBox);
    for (std::size_t i = 0; i < listed; ++i) {
        text += "\n" + shortName(failed[i].name) + "（" + chineseReason(failed[i].reason);
        if (failed[i].servers.size() > 1) {
            text += kServersTried;
            for (std::size_t s = 0; s < failed[i].servers.size(); ++s)
                text += (s ? kServerSeparator : "") + shortName(failed[i].servers[s]);
        }
        text += "）";
    }
    // With 23 failures, 20 are listed and this line counts the other 3.
    if (failed.size() > listed)
        text += "\n……等" + std::to_string(failed.size() - listed) + "个文件";
    return text;
}

} // namespace upd
