#pragma once
// The product's web site, a build setting (CORVESSA_PRODUCT_SITE): kProductSite
// and kProductSiteReal. The default is a placeholder of the product's own
// under a reserved domain, so nothing ever reaches a third party's site; a
// release sets its real address.
#include "corvessa_sites.h"

// Where the updater finds "Information.rtf" and the update files, unless
// "Update Site" in "Updater.ini" names another place. Ends in "/".
inline constexpr char kUpdateSitePath[] = "/update/";
