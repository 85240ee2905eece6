// update-publish: writes and signs the server list of a release folder, and checks a served
// release as the updater would fetch it.

#include "Check.h"
#include "Errors.h"
#include "Publish.h"

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#ifndef UPDATE_PUBLISH_VERSION
#error "the build defines UPDATE_PUBLISH_VERSION"
#endif

namespace {

// Goes to standard output when asked for with --help, but to standard error after a UsageError, so
// it does not mix with output that is being piped.
constexpr std::string_view kUsage
    = "usage: update-publish DIR --subsys NAME [--sign SECKEY] [--stamp \"Y-M-D H:MM:SS\"]\n"
      "                      [--signed-time UNIXSECONDS] [--previous DIR_OR_URL] [--allow-...]\n"
      "       update-publish check URL --key PUB [--subsys NAME] [--installed update.ini]\n"
      "\n"
      "Writes DIR/NAME.htm listing every file below DIR with its time stamp, size and hash, and\n"
      "serves each Chinese name under its GBK bytes too; with --sign, signs the list with minisign\n"
      "(NAME.htm.minisig; one password prompt), stamped with the signed time (default: now).\n"
      "It refuses a list signed earlier, or with a melvora.exe stamp no later, than a release before\n"
      "it: the list already in DIR, those recorded in SECKEY.releases, the one at --previous (a copy\n"
      "of the live folder, or the address zerv.ini names).\n"
      "  --allow-older-signed-time   sign although a release before was signed later: users who\n"
      "                              installed that one refuse this list as a rollback\n"
      "  --allow-stamp-not-newer     publish although melvora.exe is not stamped later than before:\n"
      "                              users who have that release are told they are up to date\n"
      "  --allow-future-signed-time  sign with a time more than a day ahead of the clock\n"
      "\n"
      "check fetches the list at URL (the server address, with --subsys; or the list's own address),\n"
      "its signature and every listed file as the updater does, and names each file that is\n"
      "missing, of the wrong size or hash, redirected or replaced by an HTML page; with --installed,\n"
      "also whether an installation with that record would take the release. Exit status 1 on any\n"
      "fault.\n"
      "  --help, --version\n";

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // The scan covers all arguments before any work starts, so --help or --version wins wherever
    // it stands, even where another option's value would be. Of the two, the one given first
    // decides.
    for (const auto& arg : args) {
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--version") {
            // The macro is joined to its neighbours as adjacent string literals, so the build has
            // to define it with its quotes.
            std::cout << "update-publish " UPDATE_PUBLISH_VERSION "\n";
            return 0;
        }
    }
    try {
        // Only the exact word in first place selects checking. A release folder called "check" can
        // be given as "./check", which goes on to publishRelease, as does an empty command line.
        if (!args.empty() && args.front() == "check")
            return publish::checkServed({ args.begin() + 1, args.end() });
        return publish::publishRelease(args);
    } catch (const publish::UsageError& e) {
        // A wrong command line repeats the usage text and exits with 2, so a script can tell it
        // from the failures below, which print just their message and exit with 1.
        std::cerr << "update-publish: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "update-publish: " << e.what() << "\n";
        return 1;
    }
}
