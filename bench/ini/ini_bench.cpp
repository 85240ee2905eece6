// The check reads the section names of the server list, then the "datetime" of each.
// IniFile parses once and looks names up in an index, so the whole walk should grow
// linearly with the number of sections.
#include "IniFile.h"
#include "ListIntake.h"

#include <QSettings>
#include <QString>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

class Lists
{
public:
    Lists()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ini-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            std::abort();
        m_dir = tmpl;
    }
    ~Lists()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // A server list with `count` sections, written once per size.
    const std::filesystem::path& list(int count)
    {
        auto it = m_files.find(count);
        if (it != m_files.end())
            return it->second;
        const auto file = m_dir / ("list-" + std::to_string(count) + ".ini");
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < count; ++i)
            out << "[data_file" << i << ".dat]\r\ndatetime=2006-3-14 9:" << (i % 60) << "\r\n";
        out.close();
        return m_files.emplace(count, file).first->second;
    }

private:
    std::filesystem::path m_dir;
    std::map<int, std::filesystem::path> m_files;
};

Lists& lists()
{
    static Lists l;
    return l;
}

// As the run takes a list from disk: read once, then parsed.
upd::IniFile readList(const std::filesystem::path& file)
{
    upd::InstalledRecord record(file);
    return upd::IniFile::parse(record.whole());
}

void BM_IniFile(benchmark::State& state)
{
    const auto& file = lists().list(int(state.range(0)));
    for (auto _ : state) {
        const upd::IniFile ini = readList(file);
        for (const std::string& name : ini.sections())
            benchmark::DoNotOptimize(ini.readString(name, "datetime", "1900-1-1"));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_IniFile)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_QSettings(benchmark::State& state)
{
    const auto& file = lists().list(int(state.range(0)));
    for (auto _ : state) {
        QSettings ini(QString::fromStdString(file.string()), QSettings::IniFormat);
        for (const QString& name : ini.childGroups())
            benchmark::DoNotOptimize(ini.value(name + "/datetime", "1900-1-1").toString());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_QSettings)->Arg(2000)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

// One file read and parse per value, the cost of asking the profile functions value by value.
void BM_ReadPerValue(benchmark::State& state)
{
    const auto& file = lists().list(int(state.range(0)));
    for (auto _ : state) {
        for (const std::string& name : readList(file).sections())
            benchmark::DoNotOptimize(readList(file).readString(name, "datetime", "1900-1-1"));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadPerValue)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace

BENCHMARK_MAIN();
