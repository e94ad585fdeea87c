#ifndef ABOUTDIALOG_H
#define ABOUTDIALOG_H

#include <QDialog>
#include <QString>

namespace Ui
{
class AboutDialog;
}

// The About box: logo, the text of version.txt beside the executable, the
// copyright notice and a button for Qt's own about box.
class AboutDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AboutDialog(QWidget *parent = nullptr);
    ~AboutDialog() override;

private slots:
    void on_pushButton_clicked();

private:
    Ui::AboutDialog *ui;
};

// The text the About box shows for the version file at filePath: its lines
// joined with one blank before every line after the first (line breaks kept,
// bytes from a zero byte to the line's end dropped), or "version.txt not found"
// when the file cannot be opened.
QString readVersionText(const QString &filePath);

#endif // ABOUTDIALOG_H
