#pragma once
// The reusable profile-picture chooser: a sheet with the two sources, the platform's image
// picker (through the file selector channel) and the in-house cropper. The caller gets the
// path of the cropped square, or nothing when the user cancelled or a step failed (a snack bar
// then says why).
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/async/task.h"

namespace varnel::ui {

enum class ImageSource { gallery, camera };

class AvatarPicker {
 public:
  using OnPicked = std::function<void(const QString& path)>;

  static constexpr int kMaxPickSide = 1024;

  // Lets the user choose a source, then picks and crops for it.
  static Task<void> pickAndCrop(QWidget* context, OnPicked onPicked);
  // The pick and crop for one source.
  Task<void> pickAndCropImage(QWidget* context, ImageSource source, OnPicked onPicked);

  // The source sheet alone: the chosen source, none when it was dismissed.
  static Task<std::optional<ImageSource>> chooseSource(QWidget* context);

 private:
  // The platform picker: the picked file's path, none when the user cancelled.
  Task<std::optional<QString>> pickImage(ImageSource source, QString title);
};

}  // namespace varnel::ui
