// The colours of one theme by role, as the widget kit reads them
// (`Theme.colorScheme.primary` in QML).
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QObject>

namespace norvane::theme {

// Every role of the scheme, for code that treats them alike.
#define NORVANE_COLOR_SCHEME_ROLES(X) \
  X(primary)                          \
  X(onPrimary)                        \
  X(primaryContainer)                 \
  X(onPrimaryContainer)               \
  X(primaryFixed)                     \
  X(primaryFixedDim)                  \
  X(onPrimaryFixed)                   \
  X(onPrimaryFixedVariant)            \
  X(secondary)                        \
  X(onSecondary)                      \
  X(secondaryContainer)               \
  X(onSecondaryContainer)             \
  X(secondaryFixed)                   \
  X(secondaryFixedDim)                \
  X(onSecondaryFixed)                 \
  X(onSecondaryFixedVariant)          \
  X(tertiary)                         \
  X(onTertiary)                       \
  X(tertiaryContainer)                \
  X(onTertiaryContainer)              \
  X(tertiaryFixed)                    \
  X(tertiaryFixedDim)                 \
  X(onTertiaryFixed)                  \
  X(onTertiaryFixedVariant)           \
  X(error)                            \
  X(onError)                          \
  X(errorContainer)                   \
  X(onErrorContainer)                 \
  X(background)                       \
  X(onBackground)                     \
  X(surface)                          \
  X(onSurface)                        \
  X(surfaceVariant)                   \
  X(onSurfaceVariant)                 \
  X(surfaceDim)                       \
  X(surfaceBright)                    \
  X(surfaceContainerLowest)           \
  X(surfaceContainerLow)              \
  X(surfaceContainer)                 \
  X(surfaceContainerHigh)             \
  X(surfaceContainerHighest)          \
  X(outline)                          \
  X(outlineVariant)                   \
  X(shadow)                           \
  X(scrim)                            \
  X(inverseSurface)                   \
  X(onInverseSurface)                 \
  X(inversePrimary)                   \
  X(surfaceTint)

// A plain value that is copied whole: the theme builders take one scheme and return an altered
// copy. Roles start as default-constructed, invalid QColors, and code that reads them tests
// isValid() to choose a fallback, so an unset role is not the same as a transparent one. A new
// role needs its entry in the role list above, its property and its member, since nothing here
// derives one from another.
struct ColorScheme {
  // Gives a value type properties without making it a QObject, so there are no change signals. The
  // macro ends in a private section, which is why the members need the public label below.
  Q_GADGET
  QML_VALUE_TYPE(colorScheme)
  Q_PROPERTY(bool dark MEMBER dark)
  Q_PROPERTY(QColor primary MEMBER primary)
  Q_PROPERTY(QColor onPrimary MEMBER onPrimary)
  Q_PROPERTY(QColor primaryContainer MEMBER primaryContainer)
  Q_PROPERTY(QColor onPrimaryContainer MEMBER onPrimaryContainer)
  Q_PROPERTY(QColor primaryFixed MEMBER primaryFixed)
  Q_PROPERTY(QColor primaryFixedDim MEMBER primaryFixedDim)
  Q_PROPERTY(QColor onPrimaryFixed MEMBER onPrimaryFixed)
  Q_PROPERTY(QColor onPrimaryFixedVariant MEMBER onPrimaryFixedVariant)
  Q_PROPERTY(QColor secondary MEMBER secondary)
  Q_PROPERTY(QColor onSecondary MEMBER onSecondary)
  Q_PROPERTY(QColor secondaryContainer MEMBER secondaryContainer)
  Q_PROPERTY(QColor onSecondaryContainer MEMBER onSecondaryContainer)
  Q_PROPERTY(QColor secondaryFixed MEMBER secondaryFixed)
  Q_PROPERTY(QColor secondaryFixedDim MEMBER secondaryFixedDim)
  Q_PROPERTY(QColor onSecondaryFixed MEMBER onSecondaryFixed)
  Q_PROPERTY(QColor onSecondaryFixedVariant MEMBER onSecondaryFixedVariant)
  Q_PROPERTY(QColor tertiary MEMBER tertiary)
  Q_PROPERTY(QColor onTertiary MEMBER onTertiary)
  Q_PROPERTY(QColor tertiaryContainer MEMBER tertiaryContainer)
  Q_PROPERTY(QColor onTertiaryContainer MEMBER onTertiaryContainer)
  Q_PROPERTY(QColor tertiaryFixed MEMBER tertiaryFixed)
  Q_PROPERTY(QColor tertiaryFixedDim MEMBER tertiaryFixedDim)
  Q_PROPERTY(QColor onTertiaryFixed MEMBER onTertiaryFixed)
  Q_PROPERTY(QColor onTertiaryFixedVariant MEMBER onTertiaryFixedVariant)
  Q_PROPERTY(QColor error MEMBER error)
  Q_PROPERTY(QColor onError MEMBER onError)
  Q_PROPERTY(QColor errorContainer MEMBER errorContainer)
  Q_PROPERTY(QColor onErrorContainer MEMBER onErrorContainer)
  Q_PROPERTY(QColor background MEMBER background)
  Q_PROPERTY(QColor onBackground MEMBER onBackground)
  Q_PROPERTY(QColor surface MEMBER surface)
  Q_PROPERTY(QColor onSurface MEMBER onSurface)
  Q_PROPERTY(QColor surfaceVariant MEMBER surfaceVariant)
  Q_PROPERTY(QColor onSurfaceVariant MEMBER onSurfaceVariant)
  Q_PROPERTY(QColor surfaceDim MEMBER surfaceDim)
  Q_PROPERTY(QColor surfaceBright MEMBER surfaceBright)
  Q_PROPERTY(QColor surfaceContainerLowest MEMBER surfaceContainerLowest)
  Q_PROPERTY(QColor surfaceContainerLow MEMBER surfaceContainerLow)
  Q_PROPERTY(QColor surfaceContainer MEMBER surfaceContainer)
  Q_PROPERTY(QColor surfaceContainerHigh MEMBER surfaceContainerHigh)
  Q_PROPERTY(QColor surfaceContainerHighest MEMBER surfaceContainerHighest)
  Q_PROPERTY(QColor outline MEMBER outline)
  Q_PROPERTY(QColor outlineVariant MEMBER outlineVariant)
  Q_PROPERTY(QColor shadow MEMBER shadow)
  Q_PROPERTY(QColor scrim MEMBER scrim)
  Q_PROPERTY(QColor inverseSurface MEMBER inverseSurface)
  Q_PROPERTY(QColor onInverseSurface MEMBER onInverseSurface)
  Q_PROPERTY(QColor inversePrimary MEMBER inversePrimary)
  Q_PROPERTY(QColor surfaceTint MEMBER surfaceTint)

 public:
  // Selects the client palette, and the direction of blendDarken: towards white when true, towards
  // black when false.
  bool dark = false;
  // Also the tint blended into the client containers, so changing it afterwards does not retint
  // them; they must be built again.
  QColor primary;
  QColor onPrimary;
  QColor primaryContainer;
  // Kept from the generated scheme only if it reaches 4.5:1 on the client container; otherwise it
  // becomes onSurface. The secondary and tertiary counterparts follow the same rule.
  QColor onPrimaryContainer;
  // The fixed roles of all three accents pass through the client theme as generated.
  QColor primaryFixed;
  QColor primaryFixedDim;
  QColor onPrimaryFixed;
  QColor onPrimaryFixedVariant;
  QColor secondary;
  QColor onSecondary;
  // The client theme sets this and tertiaryContainer to the tinted surfaceContainer. Pure black
  // later replaces surfaceContainer alone, so the colours part there.
  QColor secondaryContainer;
  QColor onSecondaryContainer;
  QColor secondaryFixed;
  QColor secondaryFixedDim;
  QColor onSecondaryFixed;
  QColor onSecondaryFixedVariant;
  QColor tertiary;
  QColor onTertiary;
  QColor tertiaryContainer;
  QColor onTertiaryContainer;
  QColor tertiaryFixed;
  QColor tertiaryFixedDim;
  QColor onTertiaryFixed;
  QColor onTertiaryFixedVariant;
  QColor error;
  QColor onError;
  QColor errorContainer;
  QColor onErrorContainer;
  // Not replaced by the client palette, so it can differ from surface.
  QColor background;
  QColor onBackground;
  QColor surface;
  // Stays as generated, and is the fallback text colour for the three accent containers.
  QColor onSurface;
  QColor surfaceVariant;
  QColor onSurfaceVariant;
  QColor surfaceDim;
  QColor surfaceBright;
  QColor surfaceContainerLowest;
  QColor surfaceContainerLow;
  // The primary over the palette's mid base, at 3.5 % in light and 8 % in dark.
  // surfaceContainerHigh is that same base without the tint.
  QColor surfaceContainer;
  QColor surfaceContainerHigh;
  QColor surfaceContainerHighest;
  QColor outline;
  QColor outlineVariant;
  QColor shadow;
  QColor scrim;
  QColor inverseSurface;
  QColor onInverseSurface;
  QColor inversePrimary;
  // Transparent in the client theme, which is a valid colour with alpha 0 and so does not trigger
  // a fallback.
  QColor surfaceTint;

  // Compares dark and each role, and takes in new members without an edit. QColor equality also
  // compares the colour model, so an HSL colour and its RGB twin differ; keep stored roles in RGB.
  bool operator==(const ColorScheme&) const = default;
};

}  // namespace norvane::theme
