#include "Gbk.h"

// The parts of the GBK layer that do not depend on the platform's converter.
namespace upd::gbk {

bool isValid(std::string_view gbk)
{
    return toUtf8(gbk).has_value();
}

std::string backslashesToSlashes(std::string_view gbk)
{
    std::string out(gbk);
    forEachSingleByte(out, [&out](std::size_t i) {
        if (out[i] == '\\')
            out[i] = '/';
    });
    return out;
}

} // namespace upd::gbk
