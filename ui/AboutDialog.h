#pragma once
#include <QDialog>
#include <QIcon>

namespace qtravix {

// The About box: the icon, the program and its version, "OK".
class AboutDialog : public QDialog {
  Q_OBJECT

 public:
  AboutDialog(const QIcon& icon, QWidget* parent = nullptr);
};

}  // namespace qtravix
