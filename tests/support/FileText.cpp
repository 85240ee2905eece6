/*
 * Reads and writes whole files in binary mode, so no newline translation changes the bytes.
 */
#include "FileText.h"

#include <fstream>
#include <iterator>

std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& file, const std::string& bytes)
{
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes with this statement.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}
