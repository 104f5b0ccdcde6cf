/*
 * Declares Hub by name alone, enough for code that passes references.
 */
#pragma once
struct Hub;
