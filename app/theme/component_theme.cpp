/*
 * Turns a colour scheme into the look of each kind of component, as a map from component name to a
 * map of its colours, sizes and flags. Roles that may be unset are first resolved to a fallback,
 * then shared by the entries that use them, so related components match. Nothing is stored between
 * calls: the result is a snapshot, and a changed scheme needs a new call.
 */
#include "app/theme/component_theme.h"

#include "app/theme/color_ext.h"

namespace norvane::theme {
namespace {

// Tests whether the role was set at all, not whether it can be seen: a fully transparent colour is
// valid and is returned as it is.
QColor orElse(const QColor& role, const QColor& fallback) { return role.isValid() ? role : fallback; }

}  // namespace

// The names in both levels of the map are the contract with whoever reads it. A lookup of a
// misspelt or renamed key in a QVariantMap gives an invalid QVariant rather than an error, so a
// key must change together with its readers.
QVariantMap componentTheme(const ColorScheme& s) {
  // Used at full strength around text inputs, outlined buttons and chips, and at 0.72 for the card
  // outline and the divider. withOpacity replaces the alpha, so those two get about 184 of 255
  // whatever alpha the role had.
  const QColor outlineVariant = orElse(s.outlineVariant, s.onBackground);
  // The common background of cards, dialogs, bottom sheets, text inputs, chips and popup menus. If
  // the role is unset these take the surface colour and no longer stand out from the scaffold.
  const QColor containerLow = orElse(s.surfaceContainerLow, s.surface);
  // Used without a fallback, so the scheme must have a primary: it colours the interaction
  // overlays and the focused and active outlines, and stands in for an unset primaryContainer on
  // selected chips.
  const QColor p = s.primary;
  // Given as the tint of app bars, dialogs, bottom sheets, chips and popup menus, so that those
  // surfaces keep the exact colour set for them.
  const QColor transparent(Qt::transparent);
  // Overlays grow stronger with the interaction: 0.06 for hover, 0.08 for highlight and 0.10 for
  // splash. The filled button takes its overlay from onPrimary, while the icon button uses the
  // primary. An input in error keeps the error colour when focused and has only a separate width
  // of 1.4 for that state. The snack bar falls back to onSurface behind surface-coloured text,
  // which keeps it inverted against the page even when the scheme has no inverse roles.
  // QVariantMap sorts by key, so the order written here does not reach the reader.
  return {
      {QStringLiteral("general"), QVariantMap{{QStringLiteral("scaffold"), s.surface},
                                              {QStringLiteral("canvas"), s.surface},
                                              {QStringLiteral("hover"), withOpacity(p, 0.06)},
                                              {QStringLiteral("highlight"), withOpacity(p, 0.08)},
                                              {QStringLiteral("splash"), withOpacity(p, 0.10)}}},
      {QStringLiteral("appBar"), QVariantMap{{QStringLiteral("background"), s.surface},
                                             {QStringLiteral("foreground"), s.onSurface},
                                             {QStringLiteral("elevation"), 0},
                                             {QStringLiteral("scrolledUnderElevation"), 0},
                                             {QStringLiteral("tint"), transparent},
                                             {QStringLiteral("centerTitle"), false}}},
      {QStringLiteral("card"), QVariantMap{{QStringLiteral("color"), containerLow},
                                           {QStringLiteral("elevation"), 0},
                                           {QStringLiteral("margin"), 0},
                                           {QStringLiteral("radius"), 14},
                                           {QStringLiteral("outline"), withOpacity(outlineVariant, 0.72)}}},
      {QStringLiteral("dialog"), QVariantMap{{QStringLiteral("background"), containerLow},
                                             {QStringLiteral("elevation"), 10},
                                             {QStringLiteral("tint"), transparent},
                                             {QStringLiteral("radius"), 16}}},
      {QStringLiteral("bottomSheet"), QVariantMap{{QStringLiteral("background"), containerLow},
                                                  {QStringLiteral("tint"), transparent},
                                                  {QStringLiteral("topRadius"), 16},
                                                  {QStringLiteral("bottomRadius"), 0}}},
      {QStringLiteral("textInput"), QVariantMap{{QStringLiteral("fill"), containerLow},
                                                {QStringLiteral("contentInset"), 14},
                                                {QStringLiteral("radius"), 12},
                                                {QStringLiteral("outline"), outlineVariant},
                                                {QStringLiteral("focusedOutline"), p},
                                                {QStringLiteral("focusedOutlineWidth"), 1.4},
                                                {QStringLiteral("errorOutline"), s.error},
                                                {QStringLiteral("focusedErrorOutline"), s.error},
                                                {QStringLiteral("focusedErrorOutlineWidth"), 1.4},
                                                {QStringLiteral("dense"), false}}},
      {QStringLiteral("filledButton"), QVariantMap{{QStringLiteral("overlay"), withOpacity(s.onPrimary, 0.08)},
                                                   {QStringLiteral("elevation"), 0},
                                                   {QStringLiteral("horizontalInset"), 18},
                                                   {QStringLiteral("verticalInset"), 12},
                                                   {QStringLiteral("minimumWidth"), 64},
                                                   {QStringLiteral("minimumHeight"), 44},
                                                   {QStringLiteral("radius"), 12}}},
      {QStringLiteral("outlinedButton"), QVariantMap{{QStringLiteral("horizontalInset"), 16},
                                                     {QStringLiteral("verticalInset"), 11},
                                                     {QStringLiteral("minimumWidth"), 64},
                                                     {QStringLiteral("minimumHeight"), 44},
                                                     {QStringLiteral("radius"), 12},
                                                     {QStringLiteral("activeOutline"), p},  // focused or hovered
                                                     {QStringLiteral("activeOutlineWidth"), 1.4},
                                                     {QStringLiteral("outline"), outlineVariant},
                                                     {QStringLiteral("outlineWidth"), 1.0}}},
      {QStringLiteral("textButton"), QVariantMap{{QStringLiteral("radius"), 12}}},
      {QStringLiteral("iconButton"),
       QVariantMap{{QStringLiteral("overlay"), withOpacity(p, 0.08)}, {QStringLiteral("radius"), 12}}},
      {QStringLiteral("chip"), QVariantMap{{QStringLiteral("background"), containerLow},
                                           {QStringLiteral("selected"), orElse(s.primaryContainer, p)},
                                           {QStringLiteral("tint"), transparent},
                                           {QStringLiteral("radius"), 10},
                                           {QStringLiteral("outline"), outlineVariant}}},
      {QStringLiteral("popupMenu"), QVariantMap{{QStringLiteral("color"), containerLow},
                                                {QStringLiteral("radius"), 16},
                                                {QStringLiteral("elevation"), 8},
                                                {QStringLiteral("tint"), transparent}}},
      {QStringLiteral("snackBar"), QVariantMap{{QStringLiteral("background"), orElse(s.inverseSurface, s.onSurface)},
                                               {QStringLiteral("text"), orElse(s.onInverseSurface, s.surface)},
                                               {QStringLiteral("elevation"), 0},
                                               {QStringLiteral("radius"), 12},
                                               {QStringLiteral("floating"), true}}},
      {QStringLiteral("divider"), QVariantMap{{QStringLiteral("color"), withOpacity(outlineVariant, 0.72)},
                                              {QStringLiteral("space"), 1},
                                              {QStringLiteral("thickness"), 1}}},
  };
}

}  // namespace norvane::theme
