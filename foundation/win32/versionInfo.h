#pragma once
// The program's description and version numbers, shared by the C++ sources
// and the resource script (plain preprocessor lines only).

#define ORVID_DESCRIPTION "orvid - unattended audio source for internet radio"
#define ORVID_PRODUCT_VERSION 2, 0, 0, 54
#define ORVID_PRODUCT_VERSION_TEXT "2.0.0.54"
#define ORVID_FILE_VERSION 54, 10, 7, 2011
#define ORVID_FILE_VERSION_TEXT "54.10.7.2011"
