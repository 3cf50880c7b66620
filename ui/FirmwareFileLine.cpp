/*
 * Turns a firmware file path into the single line the window shows under the path field. The path
 * goes to ExamineImage in the local 8-bit file name encoding, and the facts it returns are worded
 * here.
 */
#include "FirmwareFileLine.h"

#include <QFile>
#include <QStringList>

#include "FirmwareImage.h"
#include "ImageFacts.h"

namespace qtravix {

QString DescribeFirmwareFile(const QString& path) {
  if (path.isEmpty()) return {};
  const ImageFacts facts = ExamineImage(QFile::encodeName(path).toStdString());
  if (!facts.readable) return "Cannot be used: " + QString::fromStdString(facts.reason);
  // Any layout other than "module" is worded as an adapter image.
  const QString layout = facts.layout == "module" ? "Module image" : "Adapter image";
  const QString reason = QString::fromStdString(facts.reason);
  // The layout is named only when one of them took the file.
  const bool known_layout = facts.adapter_result == kAdapterImageValid || facts.module_result == kModuleImageValid;
  // A readable file that failed reads, for example, "Module image, refused: <reason>" when one
  // layout accepted it, and "Refused: <reason>" when neither did.
  if (!facts.valid) return known_layout ? layout + ", refused: " + reason : "Refused: " + reason;

  QStringList parts{layout};
  QString model = QString::fromStdString(facts.model_name);
  // The index is appended only when the image gives one, as in "<model> (model index 3)".
  if (facts.model_index) model += QString(" (model index %1)").arg(*facts.model_index);
  parts << model;
  if (facts.version_text) {
    QString version = QString::fromStdString(*facts.version_text);
    if (facts.version_number) version += QString(" (version number %1)").arg(*facts.version_number);
    parts << version;
  }
  parts << "product " + QString::fromStdString(facts.product_id);
  // For example: "Adapter image, <model>, <version>, product <id>", with the version part left out
  // when there is no version text.
  return parts.join(", ");
}

}  // namespace qtravix
