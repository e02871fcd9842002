// The client's message boxes: modal, one OK button, plain text.
#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

namespace klient {

// A box without a title of its own bears the application's.
inline const QString ApplicationTitle = QStringLiteral("Pratlin");

void showMessage(QWidget *parent, const QString &text, const QString &title = ApplicationTitle,
                 QMessageBox::Icon icon = QMessageBox::NoIcon);

} // namespace klient
