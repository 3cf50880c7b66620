/*
 * Builds a fixed-size About box from the program icon, a version label and an OK button that
 * accepts the dialog. The icon is scaled to 48 pixels and is followed by a gap of a third of that
 * (16 pixels). The label takes the row's spare width, and OK keeps to the top.
 */
#include "AboutDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qtravix {

namespace {
constexpr char kCaption[] = "About qTravixFwUpdater";
constexpr char kVersionText[] = "qTravixFwUpdater Version " QTRAVIX_VERSION;
constexpr int kIconSize = 48;
}  // namespace

AboutDialog::AboutDialog(const QIcon& icon, QWidget* parent) : QDialog(parent) {
  setWindowTitle(kCaption);
  // Title bar with a close button only: the customize hint drops the frame's other default
  // buttons.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  auto* picture = new QLabel(this);
  picture->setPixmap(icon.pixmap(kIconSize, kIconSize));
  auto* text = new QLabel(kVersionText, this);
  auto* ok = new QPushButton("OK", this);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  auto* row = new QHBoxLayout;
  row->addWidget(picture);
  row->addSpacing(kIconSize / 3);
  row->addWidget(text, 1);
  row->addWidget(ok, 0, Qt::AlignTop);
  auto* root = new QVBoxLayout(this);
  root->addLayout(row);
  // The fixed size constraint keeps the window at exactly its contents' size.
  root->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace qtravix
