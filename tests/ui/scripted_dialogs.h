#pragma once
// A dialog seam for tests: every question must be expected, in order, with its answer.
// Unexpected and unused questions are recorded as failures that the test checks.
#include "ui/dialogs.h"

#include <QMetaObject>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <deque>

namespace parvela::testing_support {

struct Shown {
    QString kind; // "info", "warning", "error", "ask", "open_files", "open_file", "folder", "save_as", "url", "password"
    QString title;
    QString text;
};

class ScriptedDialogs : public Dialogs {
public:
    struct Expect {
        QString kind;
        QString title;                // empty: any title
        QVariant answer;              // bool for ask, QString / QStringList for choosers, password text
        bool cancel = false;          // password question cancelled
    };

    void expect(const QString &kind, const QString &title = {}, const QVariant &answer = {}, bool cancel = false)
    {
        queue.push_back({kind, title, answer, cancel});
    }

    // Failures so far, plus every expected question that was never asked.
    QStringList problems() const
    {
        QStringList p = failures;
        for (const auto &e : queue)
            p << QStringLiteral("never asked: %1 %2").arg(e.kind, e.title);
        return p;
    }

    void info(QWidget *, const QString &title, const QString &text) override { take("info", title, text); }
    void warning(QWidget *, const QString &title, const QString &text) override { take("warning", title, text); }
    void error(QWidget *, const QString &title, const QString &text) override { take("error", title, text); }
    bool ask_yes_no(QWidget *, const QString &title, const QString &text) override
    {
        return take("ask", title, text).toBool();
    }
    QStringList open_files(QWidget *, const QString &title, const QString &filter) override
    {
        return take("open_files", title, filter).toStringList();
    }
    QString open_file(QWidget *, const QString &title, const QString &filter) override
    {
        return take("open_file", title, filter).toString();
    }
    QString choose_folder(QWidget *, const QString &title) override { return take("folder", title, {}).toString(); }
    QString save_as(QWidget *, const QString &title, const QString &suffix, const QString &initial,
                    const QString &filter) override
    {
        return take("save_as", title, suffix + u'|' + initial + u'|' + filter).toString();
    }
    // An answer text stands for the system's words when it has no program for the address.
    void open_url(const QString &url, std::function<void(const QString &why)> failed = nullptr) override
    {
        const QVariant a = take("url", url, url);
        if (failed && a.typeId() == QMetaType::QString)
            QTimer::singleShot(0, [failed = std::move(failed), why = a.toString()] { failed(why); });
    }
    void ask_password(QWidget *, const QString &name, std::function<void(std::optional<QString>)> answer) override
    {
        const bool cancelled = !queue.empty() && queue.front().cancel;
        const QVariant a = take("password", name, name);
        std::optional<QString> value;
        if (!cancelled && a.isValid())
            value = a.toString();
        // Answer later, as a person would, from the event loop.
        QTimer::singleShot(0, [answer = std::move(answer), value] { answer(value); });
    }

    std::vector<Shown> shown;
    QStringList failures;
    std::deque<Expect> queue;

private:
    QVariant take(const char *kind, const QString &title, const QString &text)
    {
        shown.push_back({QString::fromLatin1(kind), title, text});
        if (queue.empty()) {
            failures << QStringLiteral("unexpected %1 \"%2\": %3").arg(QLatin1String(kind), title, text);
            return {};
        }
        Expect e = queue.front();
        queue.pop_front();
        if (e.kind != QLatin1String(kind) || (!e.title.isEmpty() && e.title != title))
            failures << QStringLiteral("expected %1 \"%2\", got %3 \"%4\": %5")
                            .arg(e.kind, e.title, QLatin1String(kind), title, text);
        return e.answer;
    }
};

} // namespace parvela::testing_support
