// The command table: every command line, from this process or from the channel, lands here.
#include "ui/app.h"

#include <array>

namespace parvela {

namespace {

struct Command {
    const char *word;
    void (*run)(App &, const QStringList &);
};

// Every row needs at least one path; a command left without one falls through to _focus.
const std::array<Command, 6> COMMANDS{{
    {"--compress", [](App &a, const QStringList &p) { a.compress_paths(p); }},
    {"--extract", [](App &a, const QStringList &p) { a.open_archive(p.constLast()); }},
    {"--extract-here", [](App &a, const QStringList &p) { a.extract_archives(p, QStringLiteral("direct")); }},
    {"--extract-smart", [](App &a, const QStringList &p) { a.extract_archives(p, QStringLiteral("smart")); }},
    {"--extract-ask", [](App &a, const QStringList &p) { a.extract_ask(p); }},
    {"--quick-zip", [](App &a, const QStringList &p) { a.queue_quick_zip(p); }},
}};

} // namespace

void App::apply_args(const QStringList &argv)
{
    if (argv.isEmpty()) {
        _focus();
        return;
    }
    const QString &cmd = argv.constFirst();
    QStringList args;
    for (qsizetype i = 1; i < argv.size(); ++i)
        if (!argv[i].isEmpty())
            args << argv[i];
    if (!args.isEmpty()) {
        for (const Command &c : COMMANDS) {
            if (cmd == QLatin1String(c.word)) {
                c.run(*this, args);
                return;
            }
        }
    }
    _focus();
}

} // namespace parvela
