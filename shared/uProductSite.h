#pragma once
// The product's web site and the update site, build settings
// (CORVESSA_PRODUCT_SITE, CORVESSA_UPDATE_SITE): kProductSite and
// kProductSiteReal, kUpdateSite and kUpdateSiteReal. The defaults are
// placeholders of the product's own under a reserved domain, so nothing
// ever reaches a third party's site; a release sets its real addresses.
#include "corvessa_sites.h"
