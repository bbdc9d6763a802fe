// Symbol visibility of the host framework's classes.
//
// The plug-in is built with hidden visibility. The framework's classes and functions live in the
// host and are resolved when the plug-in is loaded, so their declarations must keep default
// visibility or the references to them would be bound inside the plug-in and fail to link.
#pragma once

#define ZNE_API __attribute__((visibility("default")))
