# The web sites a build points at. The defaults are placeholders of the
# product's own under a reserved domain (RFC 2606), so a build that keeps
# them never sends anybody to a third party's site; a release sets its real
# addresses here. A site under a reserved name counts as none: what would
# link to it says something else instead.
set(CORVESSA_PRODUCT_SITE "https://www.corvessa.example" CACHE STRING
    "The product's web site, https://host[/path] without a trailing slash")
# Where the updater finds "Information.rtf" and the update files. A build
# without a real one checks for nothing: the client starts no scheduled
# check and the updater says that this build has no update site.
set(CORVESSA_UPDATE_SITE "https://www.corvessa.example/update" CACHE STRING
    "The update site, https://host[/path] without a trailing slash")

function(corvessa_check_site variable)
    set(site "${${variable}}")
    if(NOT site MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~/-]*)?$" OR site MATCHES "/$")
        message(FATAL_ERROR "${variable} must be https://host[:port][/path] without a trailing "
                            "slash, not \"${site}\"")
    endif()
    string(REGEX REPLACE "^https://([^:/]+).*$" "\\1" host "${site}")
    string(TOLOWER "${host}" host)
    if(host MATCHES "(^|\\.)(example|invalid|test|localhost)$" OR host MATCHES "^example\\.(com|net|org)$")
        set(${variable}_REAL false PARENT_SCOPE)
    else()
        set(${variable}_REAL true PARENT_SCOPE)
    endif()
endfunction()

corvessa_check_site(CORVESSA_PRODUCT_SITE)
corvessa_check_site(CORVESSA_UPDATE_SITE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/sites.h.in ${CMAKE_BINARY_DIR}/generated/corvessa_sites.h
               @ONLY)
