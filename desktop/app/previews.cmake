#Further sources of this area : target_sources(lumivane_app PRIVATE...).
