#pragma once
// The one seam through which every message box and standard dialog passes. The program uses
// QtDialogs; tests install a scripted implementation that answers without a person.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QWidget;

namespace parvela {

class Dialogs {
public:
    virtual ~Dialogs() = default;

    virtual void info(QWidget *parent, const QString &title, const QString &text) = 0;
    virtual void warning(QWidget *parent, const QString &title, const QString &text) = 0;
    virtual void error(QWidget *parent, const QString &title, const QString &text) = 0;
    virtual bool ask_yes_no(QWidget *parent, const QString &title, const QString &text) = 0;

    // Standard file dialogs; an empty result (or list) means cancelled.
    virtual QStringList open_files(QWidget *parent, const QString &title, const QString &filter) = 0;
    virtual QString open_file(QWidget *parent, const QString &title, const QString &filter) = 0;
    virtual QString choose_folder(QWidget *parent, const QString &title) = 0;
    virtual QString save_as(QWidget *parent, const QString &title, const QString &default_suffix,
                            const QString &initial_name, const QString &filter) = 0;

    // Opens a web address in the default browser, or a file:// address in the program the
    // system has for that kind of file. When the system finds none (or cannot start it),
    // `failed` is called later on the GUI thread with the system's own words.
    virtual void open_url(const QString &url, std::function<void(const QString &why)> failed = nullptr) = 0;

    // The password question for the archive called `name`. Does not block: `answer` is called
    // later on the GUI thread with the typed text, or nothing after a cancel.
    virtual void ask_password(QWidget *parent, const QString &name,
                              std::function<void(std::optional<QString>)> answer) = 0;
};

class QtDialogs : public Dialogs {
public:
    void info(QWidget *parent, const QString &title, const QString &text) override;
    void warning(QWidget *parent, const QString &title, const QString &text) override;
    void error(QWidget *parent, const QString &title, const QString &text) override;
    bool ask_yes_no(QWidget *parent, const QString &title, const QString &text) override;
    QStringList open_files(QWidget *parent, const QString &title, const QString &filter) override;
    QString open_file(QWidget *parent, const QString &title, const QString &filter) override;
    QString choose_folder(QWidget *parent, const QString &title) override;
    QString save_as(QWidget *parent, const QString &title, const QString &default_suffix,
                    const QString &initial_name, const QString &filter) override;
    void open_url(const QString &url, std::function<void(const QString &why)> failed = nullptr) override;
    void ask_password(QWidget *parent, const QString &name,
                      std::function<void(std::optional<QString>)> answer) override;
};

} // namespace parvela
